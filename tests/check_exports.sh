#!/bin/sh
# The shared library exports the apps interface and, deliberately, the typed map that its
# parameters and read metadata are made of (MapWrapper and Metadata members). Nothing else:
# no other data-wrapper, read-model, engine, transport or third-party symbol.
set -eu
lib=$1
symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
typed_map='^keel::data_wrappers::v2::(MapWrapper|Metadata)::'
count=$(printf '%s\n' "$symbols" | grep -c 'apps::' || true)
others=$(printf '%s\n' "$symbols" | grep -v 'apps::' | grep -Ev "$typed_map" || true)
if [ -n "$others" ]; then
  echo "exported outside apps and the typed map:"
  printf '%s\n' "$others"
  exit 1
fi
if [ "$count" -lt 10 ]; then
  echo "only $count apps symbols exported"
  exit 1
fi
# What a host program calls must be there: the client, the read, and building a map.
for needed in 'apps::Readferry::Readferry(' 'apps::Readferry::pass_reads(' 'apps::Read::Read()' \
              'apps::Read::set_raw_data(' 'apps::Read::extract_sam_and_bed_lines(' \
              'apps::Read::get_dataset_views()' 'apps::Read::set_dataset(' \
              'keel::data_wrappers::v2::MapWrapper::MapWrapper()' \
              'keel::data_wrappers::v2::MapWrapper::insert(' \
              'keel::data_wrappers::v2::Metadata::throw_key_not_found('; do
  if ! printf '%s\n' "$symbols" | grep -qF "$needed"; then
    echo "not exported: $needed"
    exit 1
  fi
done
maps=$(printf '%s\n' "$symbols" | grep -Ec "$typed_map" || true)
echo "$count apps symbols and $maps typed-map symbols exported, nothing else"
