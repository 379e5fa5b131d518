// Data-source setup (ConfigDSN and its dialog) is not built yet; the library links the common
// modules it will share with the driver.
