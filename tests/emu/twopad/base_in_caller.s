| Base registers loaded in one routine and used in the routine it calls.
        .include "twopad.inc"

pads_init:
        move.b  #0x40, (0xA10003).l     | TH high: C B Right Left Down Up
        move.b  #0x40, (0xA10005).l
        lea     (0xA10009).l, %a2
        bsr.s   set_outputs
        rts

| TH as an output on the control register at %a2 and the one after it.
set_outputs:
        move.b  #0x40, (%a2)
        addq.w  #2, %a2
        move.b  #0x40, (%a2)
        rts

pads_update:
        lea     (0xA10003).l, %a1
        bsr.s   read_pads
        rts

| The pad whose data register is at %a1 to player 1, the next one to player 2.
read_pads:
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        addq.w  #2, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER2
        rts
