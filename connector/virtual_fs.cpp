#include "connector/virtual_fs.h"

#include <stdexcept>

namespace Harbex {

void VfsTraits::loadFailed() { throw std::runtime_error("VFS Load Failed"); }
void VfsTraits::notAnArchive(const std::string&) { loadFailed(); }
void VfsTraits::directoryFailed() { loadFailed(); }
void VfsTraits::notLoaded() { throw std::runtime_error("VFS Not Loaded"); }
void VfsTraits::fileNotFound() { throw std::runtime_error("VFS File Not Found"); }

}  // namespace Harbex

template class Nelvor::Util::BasicVirtualFS<Harbex::VfsTraits>;
