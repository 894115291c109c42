# Sourced by the library builds (scripts/build-windows.sh, scripts/build-grpc.sh): Debian's
# source packages through a private apt configuration, and gRPC's source with our mends.

# lib_sources WORK: the machine's Debian entries as deb-src, in WORK/apt.
lib_sources() {
  local work=$1
  mkdir -p "$work"/apt/{lists/partial,cache/archives/partial,sources.list.d} "$work/src"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > "$work/apt/sources.list.d/debian.sources"
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/apt/sources.list.d/debian.list"
  fi
  cat > "$work/apt/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$work/apt/sources.list.d";
Dir::State::Lists "$work/apt/lists";
Dir::Cache "$work/apt/cache";
CONF
  APT_CONFIG=$work/apt/apt.conf apt-get update -qq
}

# fetch_source WORK PACKAGE...: unpacks the source packages into WORK/src (after lib_sources).
# The suite is pinned (/bookworm): a security suite's newer .dsc is not always on the mirror.
fetch_source() {
  local work=$1
  shift
  (cd "$work/src" && APT_CONFIG=$work/apt/apt.conf apt-get source -qq "$@" >/dev/null 2>&1)
}

# The mends of gRPC 1.51 that both builds apply, in name order: patch files of ours, each saying
# what it mends. A build's hash covers these files.
HX_GRPC_MENDS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/grpc-mends"
HX_GRPC_MENDS=("$HX_GRPC_MENDS_DIR"/*.patch)

# lib_grpc_source WORK: gRPC's source package unpacked into WORK/src (after lib_sources), with
# the mends applied; a mend that does not apply fails the build.
lib_grpc_source() {
  local work=$1 src p
  fetch_source "$work" grpc/bookworm
  src=$(echo "$work"/src/grpc-1.51.*/)
  for p in "${HX_GRPC_MENDS[@]}"; do
    patch -d "$src" -p1 --forward --batch --quiet < "$p"
  done
}
