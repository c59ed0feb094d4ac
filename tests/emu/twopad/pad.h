/* Pad reading of the C test cartridges. */
#ifndef PAD_H
#define PAD_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef volatile u8 vu8;
typedef volatile u16 vu16;

/* Sets the pad on port (0 for port 1, 1 for port 2) up for reading. */
void pad_setup(u16 port);
/* The buttons held on that pad, a set bit each: Start A C B Right Left Down Up. */
u16 pad_read(u16 port);

#endif
