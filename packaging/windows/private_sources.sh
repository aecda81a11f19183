#!/usr/bin/env bash
# Prints the source list of the Windows build's private apt: each Debian archive that this machine's apt
# names (sources.list, then sources.list.d/*.list and *.sources in apt's order), once, as a deb-src stanza.
#   packaging/windows/private_sources.sh [APT_ETC_DIR]     default: /etc/apt
# An archive named twice (a sources.list beside a .sources file, as upgraded machines have) becomes one
# stanza with the components of both and the first Signed-By given: apt refuses two different Signed-By
# values for one archive, and the private apt, reading every list from one folder, would meet the unsigned
# sources.list entry after the signed one. Trusted=yes is not carried over: the private apt always checks.
set -euo pipefail
ETC=${1:-/etc/apt}

files=()
[ -f "$ETC/sources.list" ] && files+=("$ETC/sources.list")
for f in "$ETC"/sources.list.d/*; do
    case "$f" in
    *.list | *.sources) [ -f "$f" ] && files+=("$f") ;;
    esac
done
[ ${#files[@]} -gt 0 ] || exit 0

LC_ALL=C awk '
function flush() {
    if (in_stanza && tolower(val["enabled"]) != "no")
        add(val["types"], val["uris"], val["suites"], val["components"], val["signed-by"])
    split("", val)
    field = ""
    in_stanza = 0
}
# One entry: every URI with every suite, when it is a Debian archive of binary or source packages.
function add(types, uris, suites, comps, signed,   t, nt, u, nu, s, ns, c, nc, i, j, k, wanted, uri, key) {
    wanted = 0
    nt = split(types, t, /[ \t\n]+/)
    for (i = 1; i <= nt; i++)
        if (t[i] == "deb" || t[i] == "deb-src")
            wanted = 1
    if (!wanted)
        return
    nu = split(uris, u, /[ \t\n]+/)
    ns = split(suites, s, /[ \t\n]+/)
    nc = split(comps, c, /[ \t\n]+/)
    for (i = 1; i <= nu; i++) {
        uri = u[i]
        sub(/\/+$/, "", uri)
        # Debian mirrors only: others carry no sources. A mirror of its own name shows it by its keyring.
        if (uri == "" || uri ~ /^cdrom:/ || (uri !~ /debian/ && signed !~ /debian/))
            continue
        for (j = 1; j <= ns; j++) {
            if (s[j] == "")
                continue
            key = uri SUBSEP s[j]
            if (!(key in known)) {
                known[key] = 1
                order[++count] = key
                out_uri[key] = uri
                out_suite[key] = s[j]
                out_comps[key] = ""
                out_signed[key] = ""
            }
            for (k = 1; k <= nc; k++)
                if (c[k] != "" && !((key, c[k]) in has_comp)) {
                    has_comp[key, c[k]] = 1
                    out_comps[key] = out_comps[key] (out_comps[key] == "" ? "" : " ") c[k]
                }
            if (signed != "") {
                if (out_signed[key] == "")
                    out_signed[key] = signed
                else if (out_signed[key] != signed)
                    printf "windows: %s %s is named with two keyrings; the private source list keeps the first\n",
                        uri, s[j] > "/dev/stderr"
            }
        }
    }
}
FNR == 1 {
    flush()
    deb822 = FILENAME ~ /\.sources$/
}
deb822 {
    if ($0 ~ /^#/)
        next
    if ($0 ~ /^[ \t]*$/) {
        flush()
        next
    }
    if ($0 ~ /^[ \t]/) {
        # A continuation line, kept as it stands (an embedded key needs its layout).
        if (field != "")
            val[field] = val[field] "\n" $0
        next
    }
    i = index($0, ":")
    if (i == 0)
        next
    field = tolower(substr($0, 1, i - 1))
    v = substr($0, i + 1)
    sub(/^[ \t]+/, "", v)
    sub(/[ \t]+$/, "", v)
    val[field] = v
    in_stanza = 1
    next
}
{
    line = $0
    sub(/#.*/, "", line)
    signed = ""
    if (match(line, /\[[^]]*\]/)) {
        n = split(substr(line, RSTART + 1, RLENGTH - 2), opts, /[ \t]+/)
        for (i = 1; i <= n; i++)
            if (tolower(opts[i]) ~ /^signed-by=/)
                signed = substr(opts[i], 11)
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
    }
    n = split(line, w, /[ \t]+/)
    first = (w[1] == "") ? 2 : 1
    if (n < first + 2)
        next
    comps = ""
    for (i = first + 3; i <= n; i++)
        comps = comps " " w[i]
    add(w[first], w[first + 1], w[first + 2], comps, signed)
}
END {
    flush()
    for (i = 1; i <= count; i++) {
        key = order[i]
        print "Types: deb-src"
        print "URIs: " out_uri[key]
        print "Suites: " out_suite[key]
        if (out_comps[key] != "")
            print "Components: " out_comps[key]
        # An embedded key starts on the next line.
        if (out_signed[key] != "")
            print "Signed-By:" (out_signed[key] ~ /^\n/ ? "" : " ") out_signed[key]
        print ""
    }
}
' "${files[@]}"
