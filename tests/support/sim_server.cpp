// placeholder until the simulator fixture is written
