/* The pad routine stores the buttons itself, in player words at a fixed RAM
   address. The compiler then reaches the player word from the port's address
   (one register, one added constant): a rewrite of the port address moves
   the store too, unless it sees that. */
#include "pad.h"

#define PORT1_DATA ((vu8 *) 0xA10003)
#define PORT1_CTRL ((vu8 *) 0xA10009)
#define PLAYERS ((vu16 *) 0xFF0000)
#define TH 0x40
#define SETTLE() __asm__ volatile ("nop\n\tnop")

void pad_setup(u16 port)
{
    PORT1_DATA[port * 2] = TH;
    PORT1_CTRL[port * 2] = TH;
}

void pad_update(u16 port)
{
    vu8 *data = PORT1_DATA + port * 2;
    u16 rest;

    *data = TH;             /* TH high: 0 TH C B Right Left Down Up */
    SETTLE();
    rest = *data & 0x3F;
    PLAYERS[port] = rest ^ 0x3F;
}
