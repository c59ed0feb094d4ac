| A base register that a call overwrites: after the call %a1 holds the
| player words, and moving it on by two reaches player 2's word, not a port.
| Port 2 itself is reached from port 1's address in another register,
| loaded with movea.l this time.
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        lea     (0xA10003).l, %a1
        move.b  (%a1), %d0
        BUTTONS %d0
        bsr.s   player_words
        move.w  %d0, (%a1)              | player 1
        movea.l #0xA10003, %a0
        addq.w  #2, %a0
        move.b  (%a0), %d0
        BUTTONS %d0
        addq.w  #2, %a1
        move.w  %d0, (%a1)              | player 2
        rts

player_words:
        lea     (PLAYER1).l, %a1
        rts
