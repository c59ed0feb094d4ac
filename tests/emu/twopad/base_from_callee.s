| A base register loaded by a called routine and used by its caller.
        .include "twopad.inc"

pads_init:
        bsr.s   control_address
        move.b  #0x40, (%a0)            | TH is an output
        addq.w  #2, %a0
        move.b  #0x40, (%a0)
        move.b  #0x40, (0xA10003).l     | TH high: C B Right Left Down Up
        move.b  #0x40, (0xA10005).l
        rts

control_address:
        lea     (0xA10009).l, %a0
        rts

pads_update:
        bsr.s   data_address
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        addq.w  #2, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER2
        rts

data_address:
        lea     (0xA10003).l, %a1
        rts
