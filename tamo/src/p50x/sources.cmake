# Sources of tamo/src/p50x, relative to tamo/.
