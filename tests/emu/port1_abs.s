| Reads pad 1 the way most games do: absolute long addresses of the port 1
| control (0xA10009) and data (0xA10003) registers.
        .macro  READ_PAD
        move.b  #0x40, (0xA10009).l     | TH is an output
        move.b  #0x40, (0xA10003).l     | TH high: C B Right Left Down Up
        nop
        nop
        move.b  (0xA10003).l, %d0
        .endm

        .include "common.inc"
