# shellcheck shell=bash
# Sourced by the scripts that run node, npm or npx: the Node.js that scripts/fetch-node.sh installs
# (the version .node-version names) comes first on PATH, whatever node the machine has.
velumora_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/third_party/node/bin"
case ":$PATH:" in
  ":$velumora_node_bin:"*) ;;
  *) PATH="$velumora_node_bin:$PATH" ;;
esac
export PATH
unset velumora_node_bin
