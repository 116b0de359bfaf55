// Room on the boot partition for the images the package replaces.
#pragma once

// 0 when /tmp/bootmnt can take the new images of the image table (the space
// of each file they replace counts as free), -1 otherwise.
int UPDTCheckBootSpace();
