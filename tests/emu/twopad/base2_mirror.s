| The mirror of base2.s: port 1 reached from port 2's address, two below it.
        .include "twopad.inc"

pads_init:
        lea     (0xA10005).l, %a0
        move.b  #0x40, (%a0)            | TH high: C B Right Left Down Up
        subq.w  #2, %a0
        move.b  #0x40, (%a0)
        lea     (0xA1000B).l, %a0
        move.b  #0x40, (%a0)            | TH is an output
        subq.w  #2, %a0
        move.b  #0x40, (%a0)
        rts

pads_update:
        lea     (0xA10005).l, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER2
        subq.w  #2, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        rts
