| A port's register as its index times two plus port 1's address, added in
| a data register (addi.l #0xA10003,d0) and then moved into an address register.
| With ZERO_EXTEND the read clears d0 first (moveq #0,d0; move.b (a0),d0), so
| that d0 and the condition codes are dead after every addi.l: --both-players
| may then turn the index round in a0 and leave d0 holding it.
        .include "twopad.inc"

pads_init:
        moveq   #0, %d2
1:      move.l  %d2, %d0
        add.l   %d0, %d0
        addi.l  #0xA10009, %d0
        movea.l %d0, %a0
        move.b  #0x40, (%a0)            | TH is an output
        move.l  %d2, %d0
        add.l   %d0, %d0
        addi.l  #0xA10003, %d0
        movea.l %d0, %a0
        move.b  #0x40, (%a0)            | TH high: C B Right Left Down Up
        addq.w  #1, %d2
        cmpi.w  #2, %d2
        blo.s   1b
        rts

pads_update:
        moveq   #0, %d0
        bsr.s   read_pad
        move.w  %d0, (PLAYER1).l
        moveq   #1, %d0
        bsr.s   read_pad
        move.w  %d0, (PLAYER2).l
        rts

| The buttons of the pad on port index d0 (0 or 1), into d0.
read_pad:
        add.l   %d0, %d0
        addi.l  #0xA10003, %d0
        movea.l %d0, %a0
        .ifdef  ZERO_EXTEND
        moveq   #0, %d0
        .endif
        move.b  (%a0), %d0
        BUTTONS %d0
        rts
