| The pad code SGDK's C sources compile to. A port's register is
| (vu8 *)0xa10009 + port * 2, which GCC emits as movea.l d2,a0; adda.l d2,a0;
| adda.l #0xA10009,a0 (or, where WORD_INDEX is set, its word-sized variant
| movea.w; adda.w), in a loop over both ports; and at start-up one value is
| stored to the three control registers, then to the three data registers,
| through a base moved on by pb += 2.
        .include "twopad.inc"

        .macro  PORT_REGISTER first
        .ifdef  WORD_INDEX
        movea.w %d2, %a0
        adda.w  %d2, %a0
        .else
        movea.l %d2, %a0
        adda.l  %d2, %a0
        .endif
        adda.l  #\first, %a0
        .endm

pads_init:
        movea.l #0xA10009, %a0
        move.b  #0x40, (%a0)            | TH is an output, on every port
        addq.l  #2, %a0
        move.b  #0x40, (%a0)
        addq.l  #2, %a0
        move.b  #0x40, (%a0)
        movea.l #0xA10003, %a0
        move.b  #0x40, (%a0)            | TH high, on every port
        addq.l  #2, %a0
        move.b  #0x40, (%a0)
        addq.l  #2, %a0
        move.b  #0x40, (%a0)
        rts

pads_update:
        lea     (PLAYER1).l, %a2
        moveq   #0, %d2                 | the port: 0 or 1
1:      PORT_REGISTER 0xA10009
        move.b  #0x40, (%a0)            | TH is an output
        PORT_REGISTER 0xA10003
        move.b  #0x40, (%a0)            | TH high: C B Right Left Down Up
        nop
        nop
        move.b  (%a0), %d0
        BUTTONS %d0
        move.w  %d0, (%a2)+
        addq.w  #1, %d2
        cmpi.w  #2, %d2
        blo.s   1b
        rts
