/*
 * Sets inExecutable after openBlob, so extractFiles lets consumed pages go.
 */
#include "blob.h"

BlobReader openAttachedBlob() {
    BlobReader reader = openBlob(attachedBlobData, attachedBlobSize);
    reader.inExecutable = true;
    return reader;
}
