#!/usr/bin/env bash
# Every relative link of the installed Markdown resolves to an installed file:
#
#   doc_links.sh ROOT
#
# reads each .md under ROOT (an install prefix, or the /usr of an unpacked
# .deb) and checks its links, inline `[text](target)` and reference
# `[name]: target`, outside code blocks and code spans. Links with a scheme
# (https:, mailto:) and anchors within the same document are left alone; a
# file link's #anchor is dropped. Prints one line per link that does not
# resolve, naming the document and the target, and ends with status 1 if
# there is any.
set -euo pipefail

root=$(cd "$1" && pwd)

# The targets of one document, one a line.
targets() {
    awk '
        # <target> may hold spaces; otherwise a title may follow the target.
        function first(target) {
            sub(/^[ \t]+/, "", target)
            if (substr(target, 1, 1) == "<") {
                sub(/>.*/, "", target)
                return substr(target, 2)
            }
            sub(/[ \t].*/, "", target)
            return target
        }
        # Fenced code blocks, indented or not, are code: their brackets are not links.
        /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
        fenced { next }
        /^ *\[[^\]]+\]:[ \t]*[^ \t]/ {
            line = $0
            sub(/^ *\[[^\]]+\]:/, "", line)
            print first(line)
            next
        }
        {
            line = $0
            gsub(/`[^`]*`/, "", line)
            while (match(line, /\]\([^)]*\)/)) {
                target = substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
                print first(target)
            }
        }' "$1"
}

broken=0
while IFS= read -r -d '' doc; do
    dir=$(dirname "$doc")
    name=${doc#"$root"/}
    while IFS= read -r target; do
        if [ -z "$target" ] || [[ "$target" == '#'* || "$target" =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]]; then
            continue
        fi
        file=${target%%#*}
        file=${file%%\?*}
        if [[ "$file" == /* ]]; then
            echo "$name: link to $target: an absolute path, not one next to the document" >&2
            broken=$((broken + 1))
        elif [ ! -e "$dir/$file" ]; then
            echo "$name: link to $target: $file is not installed" >&2
            broken=$((broken + 1))
        fi
    done < <(targets "$doc")
done < <(find "$root" -type f -name '*.md' -print0 | sort -z)

[ "$broken" -eq 0 ]
