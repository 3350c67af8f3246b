// SPDX-License-Identifier: ISC
/*
 * Whether the working directory's file system is stored on the card.
 * The tool's own header; it is not installed.
 */
#ifndef TARNVEL_STORAGE_H
#define TARNVEL_STORAGE_H

#include <fcntl.h>
#include <sys/stat.h>

/*
 * How many steps the chain from the working directory to what stores it
 * may take: enough for a partition of a loop device over an image on a
 * partition of a device-mapper device, with some to spare.  Every step
 * counts one down, so no chain can go round for ever.
 */
constexpr int CHAIN_STEPS = 8;

bool same_file(const struct stat *card, const struct stat *log);
bool stored_on_card(int steps, const struct stat *card, const char *path, const struct statx *file);

#endif
