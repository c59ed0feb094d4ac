| Port 1's data register as a base in a1, then trap #0, whose handler points
| a1 at the player words. After it a1 is no port; moved on by two it reaches
| player 2's word. Pad 2 is read through its absolute address, so the swap
| alone keeps both players.
        .set    TRAP0, 1
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        lea     (0xA10003).l, %a1
        move.b  (%a1), %d2
        BUTTONS %d2
        move.b  (0xA10005).l, %d3
        BUTTONS %d3
        trap    #0
        move.w  %d2, (%a1)              | player 1
        addq.w  #2, %a1
        move.w  %d3, (%a1)              | player 2
        rts

Trap0:
        lea     (PLAYER1).l, %a1
        rte
