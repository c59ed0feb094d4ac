| Both pads in a loop: one base register steps from port 1's data register
| to port 2's by two, and the player words by another pointer.
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        lea     (0xA10003).l, %a0
        lea     (PLAYER1).l, %a2
        moveq   #2-1, %d7
1:      move.b  (%a0), %d0
        BUTTONS %d0
        move.w  %d0, (%a2)+
        addq.w  #2, %a0
        dbra    %d7, 1b
        rts
