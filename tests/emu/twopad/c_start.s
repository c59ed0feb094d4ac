| Start-up of the C cartridges: pads_init and pads_update are C functions.
        .include "twopad.inc"
