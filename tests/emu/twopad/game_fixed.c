/* The frame work of the C cartridge whose pad routine stores the buttons. */
#include "pad.h"

void pad_update(u16 port);

void pads_init(void)
{
    for (u16 port = 0; port < 2; port++)
        pad_setup(port);
}

void pads_update(void)
{
    for (u16 port = 0; port < 2; port++)
        pad_update(port);
}
