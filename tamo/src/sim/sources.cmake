# Sources of tamo/src/sim, relative to tamo/.
