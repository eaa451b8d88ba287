# The program folder of scripts/install: the rule for the folder it may be, and the list of the
# files it installed there, which an uninstall removes and nothing else. Sourced by the install;
# every path lies under $TARVO_ROOT when it is set (tarvo_path of layout.sh).
#
# The rule: an absolute path of letters, digits, '/', '.', '_' and '-', written in its plain
# form (repeated slashes and "." parts dropped, no ".." part), that is not a folder of the system
# itself (/, /opt, /usr/local, /srv, /var/lib, the standard folders below / and /usr, ...) and
# lies in none of the folders that hold the panel's data, the system's settings or passing files
# (/root, /etc, /boot, /tmp, /run, /proc, /sys, /dev, /var/tmp, ...). So /opt/tarvo,
# /usr/local/tarvo, /srv/tarvo or /var/lib/tarvo may be the program folder, /opt or /usr/bin not.

# The list of what the install put in the program folder: one path a line, relative to the
# folder, a folder's with a trailing "/".
TARVO_MANIFEST=.installed-files
# The folder's own entries that an install puts there (its leftovers of a stopped run beside).
TARVO_PROGRAM_ENTRIES=(tarvocore tarvo-agent install.json templates static)
TARVO_PROGRAM_LEFTOVERS=(.tarvocore.new .tarvo-agent.new .install.json.new .templates.new
  .templates.old .static.new .static.old "$TARVO_MANIFEST.new")

TARVO_SYSTEM_FOLDERS=(/ /bin /boot /dev /etc /home /lib /lib32 /lib64 /libx32 /lost+found /media
  /mnt /opt /proc /root /run /sbin /snap /srv /sys /tmp /usr /usr/bin /usr/games /usr/include
  /usr/lib /usr/lib32 /usr/lib64 /usr/libexec /usr/libx32 /usr/local /usr/local/bin
  /usr/local/etc /usr/local/games /usr/local/include /usr/local/lib /usr/local/man
  /usr/local/sbin /usr/local/share /usr/local/src /usr/sbin /usr/share /usr/src /var /var/backups
  /var/cache /var/lib /var/local /var/lock /var/log /var/mail /var/opt /var/run /var/spool
  /var/tmp)
# Folders nothing of the program may lie in.
TARVO_CLOSED_TREES=(/root /etc /boot /dev /proc /run /sys /tmp /lost+found /var/tmp /var/run
  /var/lock)

# tarvo_plain_folder <path>: the path in its plain form on standard output; status 1 (nothing
# printed) for a path that is not absolute, holds a ".." part or other characters than letters,
# digits, '/', '.', '_' and '-'.
tarvo_plain_folder() {
  local path=$1 part plain="" IFS=/
  [[ $path == /* && $path =~ ^[A-Za-z0-9/._-]+$ ]] || return 1
  for part in $path; do
    case $part in
      "" | .) ;;
      ..) return 1 ;;
      *) plain+="/$part" ;;
    esac
  done
  echo "${plain:-/}"
}

# tarvo_system_folder <plain path>: whether the path is a system folder or lies in a closed tree.
tarvo_system_folder() {
  local folder
  for folder in "${TARVO_SYSTEM_FOLDERS[@]}"; do
    [ "$1" != "$folder" ] || return 0
  done
  for folder in "${TARVO_CLOSED_TREES[@]}"; do
    [[ $1 != "$folder"/* ]] || return 0
  done
  return 1
}

# tarvo_program_folder <path>: the plain form of a path that the rule lets be the program
# folder, else a message on standard error and status 1.
tarvo_program_folder() {
  local plain
  if ! plain=$(tarvo_plain_folder "$1"); then
    echo "the program folder must be an absolute path of letters, digits, '/', '.', '_' and '-'" \
      "without a '..' part" >&2
    return 1
  fi
  if tarvo_system_folder "$plain"; then
    echo "the program folder cannot be $plain: it is a folder of the system or lies in one" >&2
    return 1
  fi
  echo "$plain"
}

# tarvo_listed <name> <list...>: whether the name is one of the list.
tarvo_listed() {
  local name=$1 entry
  shift
  for entry in "$@"; do
    [ "$name" != "$entry" ] || return 0
  done
  return 1
}

# tarvo_foreign_entries <folder (real path)>: the entries of the folder (relative paths, a
# folder's with a trailing "/") that no install put there: with a list, those it does not name;
# without one, its top-level entries other than the program's own when it holds tarvocore (an
# install made before the list was kept), else all of them (an empty folder has none).
# Leftovers of a stopped install and what they hold are the install's own.
tarvo_foreign_entries() {
  local folder=$1 entry depth=()
  local -A listed=()
  [ -d "$folder" ] || return 0
  if [ -f "$folder/$TARVO_MANIFEST" ]; then
    while IFS= read -r entry; do listed[$entry]=1; done <"$folder/$TARVO_MANIFEST"
  else
    depth=(-maxdepth 1)
  fi
  while IFS= read -r entry; do
    [ "$entry" != "$TARVO_MANIFEST" ] || continue
    ! tarvo_listed "${entry%%/*}" "${TARVO_PROGRAM_LEFTOVERS[@]}" || continue
    if [ -f "$folder/$TARVO_MANIFEST" ]; then
      [ -n "${listed[$entry]:-}" ] || echo "$entry"
    elif [ -f "$folder/tarvocore" ] && [ ! -L "$folder/tarvocore" ]; then
      tarvo_listed "${entry%/}" "${TARVO_PROGRAM_ENTRIES[@]}" || echo "$entry"
    else
      echo "$entry"
    fi
  done < <(find "$folder/" -mindepth 1 "${depth[@]}" \( -type d -printf '%P/\n' \) -o -printf '%P\n' |
    LC_ALL=C sort)
}

# tarvo_manifest_of <folder> <entry...>: the list of the entries of the folder (each with what
# it holds), sorted.
tarvo_manifest_of() {
  local folder=$1
  shift
  (cd "$folder" && find "$@" \( -type d -printf '%p/\n' \) -o -printf '%p\n') | LC_ALL=C sort
}

# tarvo_write_manifest <folder> <list file...>: the folder's list, made of the lines of the
# given files (each once), replaced in one step.
tarvo_write_manifest() {
  local folder=$1
  shift
  cat "$@" | LC_ALL=C sort -u >"$folder/$TARVO_MANIFEST.new"
  chmod 0600 "$folder/$TARVO_MANIFEST.new"
  mv -f "$folder/$TARVO_MANIFEST.new" "$folder/$TARVO_MANIFEST"
}

# tarvo_remove_installed <folder (real path)> <plain path>: the uninstall of the program folder.
# With a list, the files it names and then the folders it names that are empty, the list, and
# the folder itself once empty. Without one, the program's own entries when the folder holds
# nothing else and is not a system folder (an install made before the list was kept); else
# nothing. It says what it did and what it kept.
tarvo_remove_installed() {
  local folder=$1 plain=$2 entry foreign
  [ -d "$folder" ] || return 0
  if [ -f "$folder/$TARVO_MANIFEST" ]; then
    while IFS= read -r entry; do
      case /${entry%/}/ in */../* | *//* | */./*) continue ;; esac
      if [[ $entry == */ ]]; then
        rmdir "$folder/${entry%/}" 2>/dev/null || true
      elif [ -L "$folder/$entry" ] || [ ! -d "$folder/$entry" ]; then
        rm -f "$folder/$entry"
      fi
    done < <(LC_ALL=C sort -r "$folder/$TARVO_MANIFEST")
    for entry in "${TARVO_PROGRAM_LEFTOVERS[@]}"; do
      rm -rf "${folder:?}/$entry"
    done
    rm -f "$folder/$TARVO_MANIFEST"
  elif [ -f "$folder/tarvocore" ] && ! tarvo_system_folder "$plain"; then
    foreign=$(tarvo_foreign_entries "$folder")
    if [ -n "$foreign" ]; then
      echo "⚠️ $plain has no list of the files installed there and holds others too:" \
        "nothing was removed from it." >&2
      return 0
    fi
    for entry in "${TARVO_PROGRAM_ENTRIES[@]}" "${TARVO_PROGRAM_LEFTOVERS[@]}"; do
      rm -rf "${folder:?}/$entry"
    done
  else
    echo "⚠️ $plain holds no list of the files installed there: nothing was removed from it." >&2
    return 0
  fi
  if ! tarvo_system_folder "$plain" && rmdir "$folder" 2>/dev/null; then
    echo "Removed $plain"
  elif [ -d "$folder" ]; then
    echo "Removed the panel's files from $plain; kept the folder, which holds other files too."
  fi
}
