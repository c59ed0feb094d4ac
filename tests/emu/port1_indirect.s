| Reads pad 1 through the I/O base in %a1 plus an offset, so the image holds
| no absolute port address a byte-pattern patcher could find.
        .macro  READ_PAD
        move.b  #0x40, 9(%a1)           | port 1 control: TH is an output
        move.b  #0x40, 3(%a1)           | port 1 data, TH high
        nop
        nop
        move.b  3(%a1), %d0
        .endm

        .include "common.inc"
