| A port's registers found as port 1's address plus the port index times
| two, by hand: the shape a C pad routine compiles to.
        .include "twopad.inc"

pads_init:
        moveq   #2-1, %d7
1:      move.w  %d7, %d0
        add.w   %d0, %d0
        movea.w %d0, %a0
        adda.l  #0xA10003, %a0
        move.b  #0x40, (%a0)            | TH high: C B Right Left Down Up
        movea.w %d0, %a0
        adda.l  #0xA10009, %a0
        move.b  #0x40, (%a0)            | TH is an output
        dbra    %d7, 1b
        rts

pads_update:
        moveq   #0, %d0
        bsr.s   read_pad
        move.w  %d0, (PLAYER1).l
        moveq   #1, %d0
        bsr.s   read_pad
        move.w  %d0, (PLAYER2).l
        rts

| The buttons of the pad on port index %d0 (0 or 1), into %d0.
read_pad:
        add.w   %d0, %d0
        movea.w %d0, %a0
        adda.l  #0xA10003, %a0
        move.b  (%a0), %d0
        BUTTONS %d0
        rts
