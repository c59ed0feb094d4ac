| Reads the expansion port too, as the third port beside the two pads, all
| by displacements from port 1's data register. Nothing is plugged into it;
| what matters is that the game goes on reading it where it did.
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        lea     (0xA10003).l, %a1
        move.b  (%a1), %d0
        STORE_PLAYER PLAYER1
        move.b  2(%a1), %d0
        STORE_PLAYER PLAYER2
        move.b  4(%a1), %d0             | the expansion port's data
        move.w  %d0, (THIRD_PORT).l
        rts
