| SGDK's way of reading the pads: each frame a switch on the device found on
| each port (a byte in RAM) picks that port's reader, bound by cmpi.b #n,(a0)
| on the byte it then reads through (a0). The pad's reader takes the port's
| number on the stack and reaches its data register as (vu8 *)0xA10003 +
| port * 2; the reader of another device does the same in a2 and keeps it
| across a call through a pointer set at start-up (SGDK's event callback).
| Pads are found on both ports, so only the pad's reader runs.
        .include "twopad.inc"

        .equ    SUPPORT, 0xFF0010       | a byte per port: 0 nothing, 1 pad, 2 another device
        .equ    CALLBACK, 0xFF0014      | a routine's address

| The switch of one port, \port 0 or 1, as GCC compiles SGDK's.
        .macro  PORT_SWITCH port
        lea     (SUPPORT+\port).l, %a0
        cmpi.b  #2, (%a0)
        bhi.w   9f
        moveq   #0, %d0
        move.b  (%a0), %d0
        add.l   %d0, %d0
        move.w  8f(%pc,%d0.l), %d0
        jmp     8f(%pc,%d0.w)
8:      .word   9f-8b, 7f-8b, 6f-8b
7:      move.l  #\port, -(%sp)
        bsr.w   read_pad
        addq.l  #4, %sp
        move.w  %d0, (PLAYER1+2*\port).l
        bra.w   9f
6:      move.l  #\port, -(%sp)
        bsr.w   read_other
        addq.l  #4, %sp
        move.w  %d0, (PLAYER1+2*\port).l
9:
        .endm

pads_init:
        INIT_ABSOLUTE
        move.b  #1, (SUPPORT).l
        move.b  #1, (SUPPORT+1).l
        move.l  #callback, (CALLBACK).l
        rts

pads_update:
        PORT_SWITCH 0
        PORT_SWITCH 1
        rts

read_pad:
        moveq   #0, %d0
        move.w  6(%sp), %d0             | the port
        add.l   %d0, %d0
        movea.l %d0, %a0
        adda.l  #0xA10003, %a0
        move.b  #0x40, (%a0)            | TH high: C B Right Left Down Up
        nop
        nop
        move.b  (%a0), %d0
        BUTTONS %d0
        rts

read_other:
        move.l  %a2, -(%sp)
        moveq   #0, %d0
        move.w  10(%sp), %d0            | the port
        add.l   %d0, %d0
        movea.l %d0, %a2
        adda.l  #0xA10003, %a2
        move.b  #0x40, (%a2)
        movea.l (CALLBACK).l, %a1
        jsr     (%a1)
        move.b  (%a2), %d0
        BUTTONS %d0
        movea.l (%sp)+, %a2
        rts

callback:
        rts
