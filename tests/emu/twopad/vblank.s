| Reads the pads like base2.s, from the vertical blank interrupt: the pad
| code is reached only through the exception vector table.
        .set    READ_IN_VBLANK, 1
        .include "twopad.inc"

pads_init:
        INIT_LIKE_BASE2
        rts

pads_update:
        READ_LIKE_BASE2
        rts
