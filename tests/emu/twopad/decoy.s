| Reads the pads like base2.s, and holds bytes that look like the same pad
| code but are never run: after a return, in a routine nothing calls, and in
| a table only ever read as data. The unreached_* labels mark them.
        .include "twopad.inc"

pads_init:
        INIT_LIKE_BASE2
        rts

pads_update:
        READ_LIKE_BASE2
        lea     look_alikes(%pc), %a0   | only read, never run
        move.w  (%a0), %d0
        rts
        .globl  unreached_after_return, unreached_after_return_end
unreached_after_return:
        lea     (0xA10003).l, %a1
        move.b  (%a1), %d0
        addq.w  #2, %a1
        move.b  (%a1), %d1
unreached_after_return_end:

        .globl  unreached_routine, unreached_routine_end
unreached_routine:
        moveq   #1, %d0
        add.w   %d0, %d0
        movea.l %d0, %a0
        adda.l  #0xA10003, %a0
        move.b  (%a0), %d0
        lea     (0xA10005).l, %a1
        subq.w  #2, %a1
        move.b  (%a1), %d1
        rts
unreached_routine_end:

        .globl  unreached_table, unreached_table_end
unreached_table:
look_alikes:
        .word   0x43F9, 0x00A1, 0x0003  | lea (0xA10003).l, %a1
        .word   0x5449                  | addq.w #2, %a1
        .word   0xD1FC, 0x00A1, 0x0003  | adda.l #0xA10003, %a0
        .word   0x45F9, 0x00A1, 0x0009  | lea (0xA10009).l, %a2
        .word   0x544A                  | addq.w #2, %a2
        .word   0x4E75                  | rts
unreached_table_end:
