| Text after a call, which the called routine reads, skips and returns past
| (it pops its return address). The call comes while a0 still holds port 1's
| data register; "TH" reads as addq.w #2,a0 to whatever takes it for code.
        .include "twopad.inc"
        .equ    TEXT_OUT, 0xFF0010

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        lea     (0xA10003).l, %a0
        move.b  (%a0), %d0
        STORE_PLAYER PLAYER1
        move.b  2(%a0), %d0
        STORE_PLAYER PLAYER2
        bsr.s   print
        .globl  unreached_text, unreached_text_end
unreached_text:
        .asciz  "THE END"
unreached_text_end:
        .even
        rts

| Copies the text after the call to RAM and returns past it.
print:
        movea.l (%sp)+, %a1
        lea     (TEXT_OUT).l, %a2
1:      move.b  (%a1)+, %d1
        move.b  %d1, (%a2)+
        bne.s   1b
        move.l  %a1, %d1                | on to the even address after the text
        addq.l  #1, %d1
        andi.b  #0xFE, %d1
        movea.l %d1, %a1
        jmp     (%a1)
