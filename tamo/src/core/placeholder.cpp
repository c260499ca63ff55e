// Placeholder until the channel code lands; removed then.
