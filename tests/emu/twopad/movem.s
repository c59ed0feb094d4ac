| The base kept on the stack by movem over a call that takes its register
| for the player words, and taken back after it.
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        lea     (0xA10003).l, %a1
        movem.l %a1, -(%sp)
        bsr.s   player_words
        movea.l %a1, %a2
        movem.l (%sp)+, %a1
        move.b  (%a1), %d0
        BUTTONS %d0
        move.w  %d0, (%a2)+             | player 1
        addq.w  #2, %a1
        move.b  (%a1), %d0
        BUTTONS %d0
        move.w  %d0, (%a2)              | player 2
        rts

player_words:
        lea     (PLAYER1).l, %a1
        rts
