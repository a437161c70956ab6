// The library's version text.
namespace tessaly {
const char* libraryVersion() { return "1.0.0"; }
}  // namespace tessaly
