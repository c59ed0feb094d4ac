| Port 2 reached from port 1's address: a base register loaded with port 1's
| register, used, then moved on by two (the shape of Sega's sample pad code).
        .include "twopad.inc"

pads_init:
        lea     (0xA10003).l, %a0
        move.b  #0x40, (%a0)            | TH high: C B Right Left Down Up
        addq.w  #2, %a0
        move.b  #0x40, (%a0)
        lea     (0xA10009).l, %a0
        move.b  #0x40, (%a0)            | TH is an output
        addq.w  #2, %a0
        move.b  #0x40, (%a0)
        rts

pads_update:
        lea     (0xA10003).l, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        addq.w  #2, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER2
        rts
