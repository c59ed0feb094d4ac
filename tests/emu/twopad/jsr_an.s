| Port 1's data register as a base in a1, then a call through jsr (a0) where
| a0 holds one of two routines (each on alternate frames): both point a1 at
| the player words, one by lea, one from a pointer kept in the ROM. After the
| call a1 is no port; moved on by two it reaches player 2's word. Pad 2 is
| read through its absolute address, so the swap alone keeps both players.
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
        lea     words_by_lea(%pc), %a0
        btst    #0, (FRAMES+1).l
        beq.s   1f
        lea     words_from_rom(%pc), %a0
1:      jsr     (%a0)
        move.w  %d2, (%a1)              | player 1
        addq.w  #2, %a1
        move.w  %d3, (%a1)              | player 2
        rts

words_by_lea:
        lea     (PLAYER1).l, %a1
        rts

words_from_rom:
        movea.l words(%pc), %a1
        rts

words:  .long   PLAYER1
