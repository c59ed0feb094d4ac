/* The frame work of the C cartridges: both pads into the player words. */
#include "pad.h"

#define PLAYERS ((vu16 *) 0xFF0000)
#define PORTS 2

void pads_init(void)
{
    for (u16 port = 0; port < PORTS; port++)
        pad_setup(port);
}

void pads_update(void)
{
    for (u16 port = 0; port < PORTS; port++)
        PLAYERS[port] = pad_read(port);
}
