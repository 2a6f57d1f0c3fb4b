#!/usr/bin/env bash
# Checks the export and import tables of a built VORTAQ.dll against the export table.
#
#   check-exports.sh OBJDUMP VORTAQ.dll exports.inc x86_64|i686
#
# - module name "VORTAQ.dll", ordinal base = the lowest ordinal of the table;
# - exactly the names the rows give, each at its ordinal: TRIPLE VBName n-2, _Name n-1,
#   Name n; NOVB _Name n-1, Name n; SINGLE Name n; VQ_ALIAS(n, Name, Target) VBName n-2,
#   _Name n-1, Name n; no other name, no export by ordinal alone, no forwarded name;
# - Name and _Name on one entry (an alias on its target's entry), each VBName on an entry of
#   its own (an alias's on its target's forwarder), every entry in executable code;
# - no '@' in any name;
# - only system DLLs imported (the WinUSB API is loaded at run time, never imported);
# - i686: every forwarder returns with ret $N, N = 4 per 32-bit argument slot (64-bit
#   integers and doubles take two), plain ret without arguments.
# Prints every failure and exits non-zero when there is one.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 OBJDUMP DLL EXPORTS_INC x86_64|i686" >&2
  exit 2
fi
objdump=$1 dll=$2 table=$3 arch=$4

# DLLs the library may import: Windows system DLLs only.
allowed_imports="kernel32.dll advapi32.dll setupapi.dll msvcrt.dll user32.dll gdi32.dll
shell32.dll ole32.dll oleaut32.dll comctl32.dll version.dll"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- expected, from the table --------------------------------------------------------------
# One line per export name: NAME ORDINAL ENTRY [BYTES]; ENTRY names the entry point the name
# must lie on (X:Function or VB:Function), BYTES the argument bytes of a forwarder.
expected=$(awk '
  function stack_bytes(params,    n, i, p, parts, bytes) {
    gsub(/^[ \t]+|[ \t]+$/, "", params)
    if (params == "" || params == "void") return 0
    n = split(params, parts, ",")
    bytes = 0
    for (i = 1; i <= n; i++) {
      p = parts[i]
      gsub(/^[ \t]+|[ \t]+$/, "", p)
      sub(/[A-Za-z_][A-Za-z0-9_]*$/, "", p)      # the parameter name
      gsub(/[ \t]+$/, "", p)
      if (p !~ /\*/ && p ~ /^(const )?(u?int64_t|double|(unsigned )?long long)$/) bytes += 8
      else bytes += 4
    }
    return bytes
  }
  /^[ \t]*(\/\/|$)/ { next }
  /^VQ_EXPORT\(|^VQ_ALIAS\(/ {
    line = $0
    sub(/, *\([A-Za-z0-9_, ]*\)\)[ \t]*$/, "", line)  # the argument names
    macro = line; sub(/\(.*/, "", macro)
    sub(/^VQ_[A-Z]+\(/, "", line)
    n = split(line, f, ",")
    ord = f[1] + 0
    gsub(/ /, "", f[2]); gsub(/ /, "", f[3])
    params = line
    sub(/^[^(]*\(/, "", params); sub(/\)$/, "", params)
    bytes = stack_bytes(params)
    if (macro == "VQ_EXPORT") {
      kind = f[2]; name = f[3]
      if (kind == "TRIPLE") {
        print "VB" name, ord - 2, "VB:" name, bytes
        print "_" name, ord - 1, "X:" name
      } else if (kind == "NOVB") {
        print "_" name, ord - 1, "X:" name
      } else if (kind != "SINGLE") {
        print "BADROW", 0, kind; next
      }
      print name, ord, "X:" name
    } else {
      name = f[2]; target = f[3]
      print "VB" name, ord - 2, "VB:" target, bytes
      print "_" name, ord - 1, "X:" target
      print name, ord, "X:" target
    }
    next
  }
  { print "BADROW", 0, $0 }
' "$table")
if grep -q '^BADROW' <<<"$expected"; then
  grep '^BADROW' <<<"$expected" | sed 's/^BADROW 0 /FAIL: cannot read the row: /'
  exit 1
fi

declare -A want_ord want_entry want_bytes
min_ordinal=
while read -r name ord entry bytes; do
  want_ord[$name]=$ord
  want_entry[$name]=$entry
  [ -n "${bytes:-}" ] && want_bytes[$entry]=$bytes
  if [ -z "$min_ordinal" ] || [ "$ord" -lt "$min_ordinal" ]; then min_ordinal=$ord; fi
done <<<"$expected"

# ---- actual, from objdump ------------------------------------------------------------------
dump=$("$objdump" -p "$dll")
parsed=$(awk '
  /^ImageBase/ { print "IMAGEBASE", $2 }
  /^Name[ \t]/ && in_exports { print "MODULE", $3 }
  /^Ordinal Base/ { print "BASE", $3; base = $3 }
  /^The Export Tables/ { in_exports = 1 }
  /^\tDLL Name:/ { print "IMPORT", $3 }
  /^\t\[ *[0-9]+\] \+base\[ *[0-9]+\] [0-9a-f]+ (Export|Forwarder) RVA/ {
    s = $0; sub(/^[^+]*\+base\[ */, "", s); ord = s + 0
    sub(/^[0-9]+\] /, "", s); split(s, g, " ")
    print "SLOT", ord, g[1], g[2]
  }
  /^\[Ordinal\/Name Pointer\] Table/ { in_names = 1; next }
  in_names && /^\t\[ *[0-9]+\] / {
    s = $0; sub(/^\t\[ */, "", s); idx = s + 0; sub(/^[0-9]+\] /, "", s)
    print "NAME", s, idx + base
    next
  }
  in_names && !/^\t/ { in_names = 0 }
' <<<"$dump")

module=$(awk '$1 == "MODULE" { print $2 }' <<<"$parsed")
base=$(awk '$1 == "BASE" { print $2 }' <<<"$parsed")
imagebase=$(awk '$1 == "IMAGEBASE" { print $2 }' <<<"$parsed")

[ "$module" = "VORTAQ.dll" ] || fail "module name is '$module', not VORTAQ.dll"
[ "$base" = "$min_ordinal" ] || fail "ordinal base is $base, not $min_ordinal (the lowest ordinal of the table)"

declare -A slot_rva slot_kind named_ordinal
while read -r _ ord rva kind; do
  slot_rva[$ord]=$rva
  slot_kind[$ord]=$kind
done < <(awk '$1 == "SLOT"' <<<"$parsed")

# Executable sections, as RVA ranges, for the "code only" test.
code_ranges=$("$objdump" -h "$dll" | awk -v ib="$imagebase" '
  /^ *[0-9]+ / { size = $3; vma = $4; getline; if ($0 ~ /CODE/) print vma, size }
' | while read -r vma size; do
  echo "$((0x$vma - 0x$imagebase)) $((0x$size))"
done)
in_code() {
  local rva=$((0x$1)) start size
  while read -r start size; do
    if [ "$rva" -ge "$start" ] && [ "$rva" -lt $((start + size)) ]; then return 0; fi
  done <<<"$code_ranges"
  return 1
}

declare -A entry_rva rva_entry
seen=0
while read -r _ name ord; do
  seen=$((seen + 1))
  named_ordinal[$ord]=$name
  case "$name" in *@*) fail "$name: decorated name" ;; esac
  if [ -z "${want_ord[$name]:-}" ]; then
    fail "$name (ordinal $ord): not in the export table"
    continue
  fi
  [ "$ord" = "${want_ord[$name]}" ] || fail "$name: ordinal $ord, expected ${want_ord[$name]}"
  rva=${slot_rva[$ord]:-}
  if [ -z "$rva" ]; then
    fail "$name: no address"
    continue
  fi
  [ "${slot_kind[$ord]}" = "Export" ] || fail "$name: forwarded to another module"
  in_code "$rva" || fail "$name: RVA $rva is not in executable code"
  entry=${want_entry[$name]}
  if [ -n "${entry_rva[$entry]:-}" ] && [ "${entry_rva[$entry]}" != "$rva" ]; then
    fail "$name: RVA $rva, but the other names of its entry are at ${entry_rva[$entry]}"
  fi
  entry_rva[$entry]=$rva
done < <(awk '$1 == "NAME"' <<<"$parsed")

for name in "${!want_ord[@]}"; do
  if [ "${named_ordinal[${want_ord[$name]}]:-}" != "$name" ]; then
    fail "$name: not exported at ordinal ${want_ord[$name]}"
  fi
done
for ord in "${!slot_rva[@]}"; do
  if [ "${slot_rva[$ord]}" != "0" ] && [ -z "${named_ordinal[$ord]:-}" ]; then
    fail "ordinal $ord: exported without a name"
  fi
done
# Distinct entries must have distinct addresses: a forwarder is never its function.
for entry in "${!entry_rva[@]}"; do
  rva=${entry_rva[$entry]}
  if [ -n "${rva_entry[$rva]:-}" ]; then
    fail "$entry and ${rva_entry[$rva]} share the entry point at RVA $rva"
  fi
  rva_entry[$rva]=$entry
done

# ---- imports -------------------------------------------------------------------------------
while read -r _ import; do
  lower=${import,,}
  case " ${allowed_imports//$'\n'/ } " in
    *" $lower "*) ;;
    *) fail "imports $import, which is not a Windows system DLL" ;;
  esac
done < <(awk '$1 == "IMPORT"' <<<"$parsed")

# ---- i686: the forwarders remove their own arguments ---------------------------------------
if [ "$arch" = i686 ]; then
  for entry in "${!want_bytes[@]}"; do
    rva=${entry_rva[$entry]:-}
    [ -n "$rva" ] || continue
    start=$((0x$imagebase + 0x$rva))
    # The first return or jump of the forwarder's code.
    last=$("$objdump" -d --no-show-raw-insn --start-address=$start --stop-address=$((start + 512)) "$dll" |
      awk -F'\t' '!found && NF >= 2 && $2 ~ /^(ret|jmp)/ { print $2; found = 1 }')
    bytes=${want_bytes[$entry]}
    if [ "$bytes" -eq 0 ]; then want="ret"; else want="ret \$0x$(printf '%x' "$bytes")"; fi
    last=$(tr -s ' ' <<<"$last" | sed 's/ *$//')
    [ "$last" = "$want" ] || fail "${entry#VB:}'s forwarder ends with '$last', expected '$want'"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s) in $dll"
  exit 1
fi
echo "$dll: $seen names as the export table gives them"
