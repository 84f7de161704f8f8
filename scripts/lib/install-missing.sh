# Installs the Debian packages a script needs that this machine lacks; sourced by the scripts
# in scripts/ (a fresh machine has only what they install).
#
#   install_missing [--command NAME[=PACKAGE]]... [PACKAGE]...
#
# A PACKAGE is wanted unless dpkg has it installed. `--command NAME=PACKAGE` wants PACKAGE
# (NAME when no package is given) unless NAME is a command on PATH: tools such as npm may come
# from elsewhere than Debian. Wanted packages are installed in the order given, named on
# standard error as "installing: ...", through sudo when not root, quietly and without
# recommended packages. The package lists are fetched at most once per shell.

install_missing_lists_fetched=false

install_missing() {
  local missing=() name package
  while (($#)); do
    if [ "$1" = --command ]; then
      name=${2%%=*}
      package=${2#*=}
      command -v "$name" >/dev/null || missing+=("$package")
      shift 2
    else
      [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ] ||
        missing+=("$1")
      shift
    fi
  done
  ((${#missing[@]})) || return 0

  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if ! $install_missing_lists_fetched; then
    $sudo apt-get update -qq
    install_missing_lists_fetched=true
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
