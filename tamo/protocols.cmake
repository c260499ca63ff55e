# The protocol folders of the library. Each name p here has its sources in src/<p> (target
# tamo_<p>), its tests in tests/<p> and its fuzz target fuzz/fuzz_<p>.cpp at the top of the
# tree; its row in src/table/protocol_table.cpp names its factories. See
# docs/adding-a-protocol.md.
set(TAMO_PROTOCOLS
  p50x
  loconet
  m6050
  selectrix
  xpressnet)
