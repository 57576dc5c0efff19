# Runs in the guest: waits for the USB device, reports its descriptors and drivers, talks to its
# CDC-ACM port, and detaches it with dfu-util when it offers DFU. Every report line starts with QX.
dev=/sys/bus/usb/devices/1-1
i=0
while [ ! -e $dev/descriptors ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -e $dev/descriptors ]; then echo "QX no-device"; exit 0; fi
sleep 1
echo "QX descriptors $(hexdump -v -e '1/1 "%02x"' $dev/descriptors)"
for f in idVendor idProduct manufacturer product serial bConfigurationValue; do
  echo "QX $f $(cat $dev/$f 2>/dev/null)"
done
for itf in $dev/1-1:*; do
  echo "QX interface ${itf##*/} $(cat $itf/bInterfaceClass) $(basename "$(readlink $itf/driver 2>/dev/null)") $(cat $itf/interface 2>/dev/null)"
done
if [ -e /dev/ttyACM0 ]; then
  stty -F /dev/ttyACM0 raw -echo 115200
  exec 3<>/dev/ttyACM0
  sleep 0.5
  printf 'hello over usb\r' >&3
  sleep 1
  echo "QX tty $(timeout 1 cat <&3 | hexdump -v -e '1/1 "%02x"')"
  exec 3>&-
fi
if grep -q fe "$dev"/1-1:*/bInterfaceClass 2>/dev/null; then
  dfu-util -e 2>&1 | sed 's/^/QX dfu-util: /'
  sleep 1
fi
echo "QX done"
