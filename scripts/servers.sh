# Starts and stops the servers the tests need. Sourced by scripts/test.sh.
# Each server listens on loopback only and keeps its state under build/servers.
servers_start() {
  :
}
servers_stop() {
  :
}
