| Both pads through absolute long addresses: port 1's data 0xA10003 and
| control 0xA10009, port 2's data 0xA10005 and control 0xA1000B.
        .include "twopad.inc"

pads_init:
        move.b  #0x40, (0xA10003).l     | TH high: C B Right Left Down Up
        move.b  #0x40, (0xA10005).l
        move.b  #0x40, (0xA10009).l     | TH is an output
        move.b  #0x40, (0xA1000B).l
        rts

pads_update:
        move.b  (0xA10003).l, %d0
        STORE_PLAYER PLAYER1
        move.b  (0xA10005).l, %d0
        STORE_PLAYER PLAYER2
        rts
