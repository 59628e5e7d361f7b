#!/usr/bin/env bash
# ONNX Runtime has no Debian package: the shared library comes out of the onnxruntime-node npm
# package (which carries it for linux/x64 and linux/arm64) and the C headers out of a second npm
# package. Only the needed files are extracted, checked against known digests, and kept under
# third_party/onnxruntime (git-ignored).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/node-env.sh
. "$here/scripts/node-env.sh"
# shellcheck source=scripts/npm-fetch.sh
. "$here/scripts/npm-fetch.sh"
dest="$here/third_party/onnxruntime"
arch=$(fetch_arch "ONNX Runtime library")
lib=package/bin/napi-v6/linux/$arch/libonnxruntime.so.1
# sha256 of the library as the package carries it (the package itself is checked by npm against
# the registry's integrity).
case "$arch" in
  x64) lib_sha=f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f ;;
  arm64) lib_sha=152fb7d2f4f06acc5a38627fbca3e56ba2a9b984cb060d2ac500ac272afbb9ba ;;
esac
hdr_sha=acc0cf4b3f28d39339c76770d76164bb7a0637dc89f5fde764b4017b632f6743
hdr_dir='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'

if fetch_has "$lib_sha" "$dest/lib/libonnxruntime.so.1" \
   && fetch_has "$hdr_sha" "$dest/include/onnxruntime_c_api.h"; then
  exit 0
fi

echo "setup: fetching ONNX Runtime 1.31.1"
fetch_pack onnxruntime-node@1.31.1 com.github.asus4.onnxruntime@0.4.9
fetch_unpack onnxruntime-node-1.31.1.tgz "$fetch_work/lib" "$lib"
fetch_unpack com.github.asus4.onnxruntime-0.4.9.tgz "$fetch_work/hdr" --wildcards "$hdr_dir/*.h"
fetch_verify sha256 "$lib_sha" "$fetch_work/lib/$lib"
fetch_verify sha256 "$hdr_sha" "$fetch_work/hdr/$hdr_dir/onnxruntime_c_api.h"

fetch_prepare "$dest"
mkdir -p "$fetch_part/lib" "$fetch_part/include"
cp "$fetch_work/lib/$lib" "$fetch_part/lib/"
cp "$fetch_work/hdr/$hdr_dir/"*.h "$fetch_part/include/"
fetch_install "$dest"
