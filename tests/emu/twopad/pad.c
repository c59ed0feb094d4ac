/* Port N's registers are found as port 1's address plus N times two, as in
   the pad code C games for this console are built with; kept in a file of its
   own so the compiler cannot fold the port number into a constant address. */
#include "pad.h"

#define PORT1_DATA ((vu8 *) 0xA10003)
#define PORT1_CTRL ((vu8 *) 0xA10009)
#define TH 0x40

/* The pad's lines need a moment after TH changes. */
#define SETTLE() __asm__ volatile ("nop\n\tnop")

void pad_setup(u16 port)
{
    PORT1_DATA[port * 2] = TH;
    PORT1_CTRL[port * 2] = TH;
}

u16 pad_read(u16 port)
{
    vu8 *data = PORT1_DATA + port * 2;
    u16 start_a, rest;

    *data = 0;              /* TH low: 0 0 Start A 0 0 Down Up */
    SETTLE();
    start_a = (*data & 0x30) << 2;
    *data = TH;             /* TH high: 0 TH C B Right Left Down Up */
    SETTLE();
    rest = *data & 0x3F;
    return (start_a | rest) ^ 0xFF;
}
