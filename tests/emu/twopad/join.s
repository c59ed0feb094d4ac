| Player 2 joins once player 1 has pressed a button: until then only port 1
| is read (and port 2 once, on the fourth frame, as a start-up check of what
| is plugged in would), afterwards both, each through its absolute address.
| A game that reads port 2 on some inputs and not on others.
        .include "twopad.inc"

        .equ    JOINED, 0xFF000A
        .equ    PLUGGED, 0xFF000C

pads_init:
        INIT_ABSOLUTE
        rts

pads_update:
        cmpi.w  #4, (FRAMES).l
        bne.s   0f
        move.b  (0xA10005).l, %d0
        move.w  %d0, (PLUGGED).l
0:      move.b  (0xA10003).l, %d0
        STORE_PLAYER PLAYER1
        tst.w   (JOINED).l
        bne.s   1f
        tst.w   (PLAYER1).l
        beq.s   2f
        move.w  #1, (JOINED).l
1:      move.b  (0xA10005).l, %d0
        STORE_PLAYER PLAYER2
2:      rts
