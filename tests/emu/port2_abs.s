| Reads pad 2 through absolute long addresses of the port 2 control
| (0xA1000B) and data (0xA10005) registers.
        .macro  READ_PAD
        move.b  #0x40, (0xA1000B).l     | TH is an output
        move.b  #0x40, (0xA10005).l     | TH high: C B Right Left Down Up
        nop
        nop
        move.b  (0xA10005).l, %d0
        .endm

        .include "common.inc"
