| Sega's sample pad code in the game's endless loop: one read routine called
| with port 1's data register in a1, then with a1 moved on to port 2's, by
| addq.w #2 (or, where STEP_LEA or STEP_ADDA is set, lea 2(a1) or adda.w #2).
        .set    OWN_MAIN_LOOP, 1
        .include "twopad.inc"

pads_init:
        INIT_ABSOLUTE
        rts

main_loop:
        WAIT_FRAME
        lea     (PLAYER1).l, %a2
        lea     (0xA10003).l, %a1
        bsr.s   read
        .ifdef  STEP_LEA
        lea     2(%a1), %a1
        .else
        .ifdef  STEP_ADDA
        adda.w  #2, %a1
        .else
        addq.w  #2, %a1
        .endif
        .endif
        bsr.s   read
        FRAME_DONE
        bra.s   main_loop

| The pad whose data register is at a1 into the next player word, at a2.
read:
        move.b  (%a1), %d0
        BUTTONS %d0
        move.w  %d0, (%a2)+
        rts
