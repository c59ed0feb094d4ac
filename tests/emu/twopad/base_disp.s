| Port 2 reached from port 1's address by a displacement: read through 2(An),
| and a base moved on with lea 2(An).
        .include "twopad.inc"

pads_init:
        lea     (0xA10003).l, %a0
        move.b  #0x40, (%a0)            | TH high: C B Right Left Down Up
        move.b  #0x40, 2(%a0)
        lea     (0xA10009).l, %a0
        move.b  #0x40, (%a0)            | TH is an output
        lea     2(%a0), %a0
        move.b  #0x40, (%a0)
        rts

pads_update:
        lea     (0xA10003).l, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        move.b  2(%a1), %d0
        STORE_PLAYER PLAYER2
        rts
