# Sources of tamo/src/loconet, relative to tamo/.
