| A base computed from another I/O address: the version register's address,
| moved on to port 1's data register by a constant in a data register, then
| by two to port 2's. No port address is written in the pad code, so the
| swap leaves it reading pad 1 as player 1 and pad 2 as player 2.
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        lea     (0xA10001).l, %a1       | the version register
        moveq   #2, %d1
        adda.w  %d1, %a1                | two on: port 1's data
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        addq.w  #2, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER2
        rts
