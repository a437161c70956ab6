#include "Tessaly/Units/FileHashUnit.h"

namespace tessaly {

FileHashUnit& FileHashUnit::shard() {
    static FileHashUnit instance;
    return instance;
}

}  // namespace tessaly
