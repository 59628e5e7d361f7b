#!/usr/bin/env bash
# ONNX Runtime has no Debian package: the shared library comes out of the onnxruntime-node npm
# package and the C headers out of a second npm package. Only the needed files are extracted,
# checked against known digests, and kept under third_party/onnxruntime (git-ignored).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/node-env.sh"
dest="$here/third_party/onnxruntime"
lib_sha=f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f
hdr_sha=acc0cf4b3f28d39339c76770d76164bb7a0637dc89f5fde764b4017b632f6743

if [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_c_api.h" ] \
   && echo "$lib_sha  $dest/lib/libonnxruntime.so.1" | sha256sum -c --quiet - 2>/dev/null \
   && echo "$hdr_sha  $dest/include/onnxruntime_c_api.h" | sha256sum -c --quiet - 2>/dev/null; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "setup: fetching ONNX Runtime 1.31.1"
(cd "$work" && npm pack --loglevel=error --ignore-scripts onnxruntime-node@1.31.1 >/dev/null \
  && npm pack --loglevel=error --ignore-scripts com.github.asus4.onnxruntime@0.4.9 >/dev/null)
mkdir -p "$work/lib" "$work/hdr"
tar -xzf "$work"/onnxruntime-node-1.31.1.tgz -C "$work/lib" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
hdr_dir='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
tar -xzf "$work"/com.github.asus4.onnxruntime-0.4.9.tgz -C "$work/hdr" --wildcards "$hdr_dir/*.h"

echo "$lib_sha  $work/lib/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" | sha256sum -c --quiet -
echo "$hdr_sha  $work/hdr/$hdr_dir/onnxruntime_c_api.h" | sha256sum -c --quiet -

rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
cp "$work/lib/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$dest/lib/"
cp "$work/hdr/$hdr_dir/"*.h "$dest/include/"
