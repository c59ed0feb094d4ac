| The pads read only behind a PC-relative jump table in the vertical blank
| interrupt's handler (move.w table(pc,d0.w),d0; jsr table(pc,d0.w)), its
| index the frame counter's lowest bit times two. Each job reads the pads
| from port 1's data register: one as base2.s, one as base_disp.s.
        .set    OWN_VBLANK, 1
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

VBlank:
        movem.l %d0-%d7/%a0-%a4, -(%sp)
        move.w  (FRAMES).l, %d0
        andi.w  #1, %d0
        add.w   %d0, %d0
        move.w  jobs(%pc,%d0.w), %d0
        jsr     jobs(%pc,%d0.w)
        FRAME_DONE
        movem.l (%sp)+, %d0-%d7/%a0-%a4
        rte

jobs:   .word   read_stepped-jobs, read_displaced-jobs

read_stepped:
        READ_LIKE_BASE2
        rts

read_displaced:
        lea     (0xA10003).l, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        move.b  2(%a1), %d0
        STORE_PLAYER PLAYER2
        rts
