# The compiler cache of the builds (build/, build-asan/, build-windows/); sourced by the
# scripts in scripts/ after install-missing.sh.
#
#   use_compiler_cache
#   cmake ... "${compiler_cache_cmake_args[@]}"
#
# use_compiler_cache installs ccache and exports its settings for the builds this shell
# starts. The cache lives outside the checkout, in ${XDG_CACHE_HOME:-$HOME/.cache}/vemora-ccache
# unless CCACHE_DIR names another place, so removing a build directory or the checkout keeps
# it. CCACHE_BASEDIR is the checkout: paths in compiler command lines are hashed relative to
# it, so a clone in another directory hits the same entries (the sanitizer build, whose debug
# information would name the directory, maps it to "." for the same reason). The size
# limit, 5 GB unless CCACHE_MAXSIZE says otherwise, holds all three builds. The launcher is
# passed on every configure, so a build directory made without it takes it up.

compiler_cache_cmake_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

use_compiler_cache() {
  install_missing ccache
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vemora-ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
  export CCACHE_BASEDIR
}
