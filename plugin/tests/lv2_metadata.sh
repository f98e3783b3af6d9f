#!/usr/bin/env bash
# The LV2 bundle's metadata as hosts read it: lv2info shows the product's
# own class (Spatial Plugin), author, e-mail and homepage (of every input
# variant's plug-in), and lv2_validate finds
# nothing but what JUCE 7.0.5 writes the same way for every plug-in (its UI
# lists noUserResize as extension data and opts:interface as a feature;
# choice parameters carry lv2:portProperty lv2:enumeration though they are
# not ports), and the EQ parameter defaults to on. Runs on a copy of the bundle.
# Usage: lv2_metadata.sh BUNDLE_DIR PLUGIN_URI WEBSITE EMAIL
set -euo pipefail
bundle=$1 uri=$2 website=$3 email=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$bundle" "$work/"
status=0
fail() { echo "FAIL: $*"; status=1; }

# The bundles of LV2 itself (they define the plug-in classes) beside ours.
info=$(LV2_PATH="$work:/usr/lib/lv2" lv2info "$uri")
field() { echo "$info" | sed -n "s/^\t$1: *//p" | head -1; }
echo "$info" | sed -n '3,7p'
[ "$(field Class)" = "Spatial Plugin" ] || fail "class: $(field Class)"
[ "$(field Author)" = "Kivo Technologies" ] || fail "author: $(field Author)"
[ "$(field 'Author Email')" = "$email" ] || fail "e-mail: $(field 'Author Email')"
[ "$(field 'Author Homepage')" = "$website" ] || fail "homepage: $(field 'Author Homepage')"

# Every input variant is a plug-in of the same class and maker.
for variant in -mono -5.1 -7.1; do
  vinfo=$(LV2_PATH="$work:/usr/lib/lv2" lv2info "$uri$variant") || { fail "no plug-in $uri$variant"; continue; }
  class=$(echo "$vinfo" | sed -n 's/^\tClass: *//p' | head -1)
  author=$(echo "$vinfo" | sed -n 's/^\tAuthor: *//p' | head -1)
  [ "$class" = "Spatial Plugin" ] || fail "$variant class: $class"
  [ "$author" = "Kivo Technologies" ] || fail "$variant author: $author"
done

# The EQ parameter (p9) is on by default: what a fresh instance plays.
eq_default=$(awk '/^plug:p9$/ { p = 1 } p && /lv2:default/ { print $2; exit }' "$work"/*.lv2/dsp.ttl)
[ "$eq_default" = "1" ] || fail "the EQ parameter's default: $eq_default"

# Each error of lv2_validate as one line: subject predicate object. It takes
# its arguments unquoted: the bundle's name has blanks, its files have none.
(cd "$work"/*.lv2 && lv2_validate *.ttl) >"$work/validate.log" 2>&1 || true
grep "^Skipping file" "$work/validate.log" | grep -v "lv2core.doap.ttl" && fail "lv2_validate skipped files of ours"
awk '/^error:/ { n = 0; msg = $0; next }
     msg != "" && NF > 0 { f[++n] = $1; if (n == 3) { print f[1], f[2], f[3]; msg = "" } }' \
  "$work/validate.log" >"$work/errors"
tail -1 "$work/validate.log"
lv2=http://lv2plug.in/ns
juce_own="^$uri:UI $lv2/lv2core#extensionData $lv2/extensions/ui#noUserResize\$"
juce_own="$juce_own|^$uri:UI $lv2/lv2core#optionalFeature $lv2/ext/options#interface\$"
juce_own="$juce_own|^$uri:p[0-9]+ $lv2/lv2core#portProperty $lv2/lv2core#enumeration\$"
if grep -Ev "$juce_own" "$work/errors" >"$work/ours"; then
  fail "lv2_validate errors beyond JUCE's own:"
  cat "$work/ours"
fi
grep -q "^Found [0-9]* errors among" "$work/validate.log" || { fail "lv2_validate did not run:"; cat "$work/validate.log"; }
echo "JUCE's own: $(grep -Ec "$juce_own" "$work/errors" || true) errors"
exit $status
